#!/usr/bin/env python3
'''The catalogues of the programs' texts (po/, docs/translations.md):

    translations.py update SOURCE_DIR VERSION   po/ampora-helper.pot made anew from every tr() text of
                                                the sources, and each po/<language>.po brought up to
                                                it (new texts untranslated, gone ones kept as obsolete)
    translations.py check SOURCE_DIR            fails unless the template holds exactly the sources'
                                                texts, and every catalogue translates each of them
                                                with the values its text formats

Every text with a brace is an fmt format string ("{}% of battery remaining"); the template marks
it python-brace-format, the nearest format that gettext knows. gettext 0.21 does not read "{}"
fields, so this check compares them itself: a translation uses the same values as its text
(Python's str.format reads the fields as fmt does), in any order.'''
import difflib
import gettext
import glob
import os
import re
import string
import subprocess
import sys
import tempfile

DOMAIN = 'ampora-helper'
# The folders of the programs' own code; tests, benchmarks and fuzz targets show no text to a person.
SOURCE_FOLDERS = ('base', 'core', 'adapters', 'programs')
# The functions of base/i18n/Translation.h whose arguments are texts: msgid, and plural after it.
KEYWORDS = ('tr:1', 'trn:1,2', 'trFormat:1', 'trnFormat:1,2')
CREATION_DATE = re.compile(r'^"POT-Creation-Date: .*\\n"$', re.M)


def sources(root):
    found = []
    for folder in SOURCE_FOLDERS:
        for ext in ('cpp', 'h'):
            found += glob.glob(os.path.join(folder, '**', f'*.{ext}'), root_dir=root, recursive=True)
    return sorted(found)


def flagged(pot):
    '''The template with each text's format flag set: python-brace-format on a text with a brace,
    none on the others (xgettext takes a C++ text with a "%" for a printf format).'''
    entries = []
    for entry in pot.split('\n\n'):
        lines = entry.split('\n')
        text = [l for l in lines if not l.startswith('#')]
        msgid = ''.join(text[:next((i for i, l in enumerate(text) if l.startswith('msgstr')), len(text))])
        flags = [f.strip() for l in lines if l.startswith('#,') for f in l[2:].split(',')]
        flags = [f for f in flags if f and f != 'c-format']
        if '{' in msgid and 'python-brace-format' not in flags:
            flags.append('python-brace-format')
        lines = [l for l in lines if not l.startswith('#,')]
        if flags:
            first = next(i for i, l in enumerate(lines) if not l.startswith('#'))
            lines.insert(first, '#, ' + ', '.join(flags))
        entries.append('\n'.join(lines))
    return '\n\n'.join(entries)


def template(root, version):
    '''The template that the sources make now.'''
    keywords = ['--keyword=' + k for k in KEYWORDS]
    out = subprocess.run(['xgettext', '--language=C++', '--from-code=UTF-8', '--keyword=', *keywords,
                          '--force-po', '--add-comments=TRANSLATORS:', '--add-location=file', f'--package-name={DOMAIN}',
                          f'--package-version={version}', '--msgid-bugs-address=support@ampora.example',
                          '--copyright-holder=Ampora', '--output=-', *sources(root)],
                         cwd=root, check=True, capture_output=True, text=True).stdout
    return flagged(out)


def without_date(pot):
    return CREATION_DATE.sub('', pot)


def catalogues(root):
    return sorted(glob.glob(os.path.join(root, 'po', '*.po')))


def update(root, version):
    path = os.path.join(root, 'po', f'{DOMAIN}.pot')
    new = template(root, version)
    old = open(path).read() if os.path.exists(path) else ''
    if without_date(old) != without_date(new):
        with open(path, 'w') as f:
            f.write(new)
        print(f'{path}: made anew')
    for po in catalogues(root):
        subprocess.run(['msgmerge', '--quiet', '--update', '--backup=none', '--add-location=file', po, path],
                       check=True)
        # What is left to translate there: the untranslated texts and the fuzzy ones.
        counts = subprocess.run(['msgfmt', '--statistics', '-o', os.devnull, po], check=True, capture_output=True,
                                text=True).stderr.strip()
        print(f'{po}: {counts}')


def fields(text):
    '''The values text formats, as argument indices; ValueError when it is no format string.'''
    used, automatic = [], 0
    for _, name, _, _ in string.Formatter().parse(text):
        if name is None:
            continue
        if name == '':
            used.append(automatic)
            automatic += 1
        elif name.isdigit():
            used.append(int(name))
        else:
            raise ValueError(f'the field {{{name}}} names no value by position')
    if automatic and len(used) != automatic:
        raise ValueError('fields numbered and not numbered in one text')
    return set(used)


def check_catalogue(po, pot):
    problems = []
    language = os.path.basename(po)[:-3]
    missing = subprocess.run(['msgcmp', '--no-fuzzy-matching', po, pot], capture_output=True, text=True)
    if missing.returncode != 0:
        problems.append(missing.stderr.strip())
    with tempfile.NamedTemporaryFile(suffix='.mo') as mo:
        subprocess.run(['msgfmt', '-o', mo.name, po], check=True)
        translations = gettext.GNUTranslations(open(mo.name, 'rb'))
    info = translations.info()
    if info.get('language') != language:
        problems.append(f'its header says Language: {info.get("language")}, not {language}')
    if 'charset=utf-8' not in info.get('content-type', '').lower():
        problems.append('its header does not say Content-Type: text/plain; charset=UTF-8')
    if 'plural-forms' not in info:
        problems.append('its header has no Plural-Forms')
    for key, translated in translations._catalog.items():
        msgid = key[0] if isinstance(key, tuple) else key
        if not msgid or '{' not in msgid:
            continue
        try:
            wanted, got = fields(msgid), fields(translated)
        except ValueError as e:
            problems.append(f'{msgid!r}: {translated!r}: {e}')
            continue
        if wanted != got:
            problems.append(f'{msgid!r}: {translated!r} formats values {sorted(got)}, the text {sorted(wanted)}')
    return [f'{po}: {p}' for p in problems]


def check(root):
    path = os.path.join(root, 'po', f'{DOMAIN}.pot')
    committed = open(path).read()
    version = re.search(r'"Project-Id-Version: \S+ (\S+)\\n"', committed).group(1)
    made = template(root, version)
    problems = []
    if without_date(committed) != without_date(made):
        diff = difflib.unified_diff(without_date(committed).splitlines(), without_date(made).splitlines(),
                                    'po/ampora-helper.pot', 'from the sources', lineterm='', n=1)
        problems.append('po/ampora-helper.pot is not what the sources make: run '
                        '"cmake --build build --target translations-update" and translate the new texts\n' +
                        '\n'.join(diff))
    for po in catalogues(root):
        problems += check_catalogue(po, path)
    for p in problems:
        print(p)
    print(f'{len(catalogues(root))} catalogues, {len(problems)} problems')
    return 1 if problems else 0


if __name__ == '__main__':
    if sys.argv[1:2] == ['update'] and len(sys.argv) == 4:
        update(sys.argv[2], sys.argv[3])
    elif sys.argv[1:2] == ['check'] and len(sys.argv) == 3:
        sys.exit(check(sys.argv[2]))
    else:
        sys.exit(__doc__)
