#!/usr/bin/env python3
'''Builds what ampora-ctl says about itself from its one help text (ampora-ctl.help):

    make_manual.py header HELP OUT.h SERVICE SUITE          the text as a C++ string constant
    make_manual.py manual HELP OUT.1 SERVICE SUITE VERSION  the manual page (troff, section 1), and
                                                            OUT.1.gz as it is installed

The help text is plain: a "usage:" line, paragraphs, and sections headed "name:" whose items are
indented two spaces, with the term and its description apart by two or more spaces (or the
description on the lines below, indented further).'''
import gzip
import re
import sys


def substitute(text, service, suite):
    return text.replace('@SERVICE@', service).replace('@SUITE@', suite)


def header(text, out):
    if ')help"' in text:
        raise SystemExit('the help text may not hold the raw string delimiter')
    with open(out, 'w') as f:
        f.write('#pragma once\n// Generated from programs/ctl/ampora-ctl.help; edit that file.\n')
        f.write('namespace ampora::ctl {\ninline constexpr const char* kHelpText = R"help(' + text + ')help";\n}\n')


def roff(s):
    s = s.replace('\\', '\\e').replace('-', '\\-')
    return '\\&' + s if s.startswith(('.', "'")) else s


def manual(text, out, version):
    lines = text.rstrip('\n').split('\n')
    usage = lines[0].removeprefix('usage: ')
    out_lines = ['.TH AMPORA\\-CTL 1 "" "ampora\\-ctl %s" "User Commands"' % roff(version),
                 '.SH NAME', 'ampora\\-ctl \\- list the devices of the ampora helper agent, set their '
                 'low\\-battery notification switches and tell why one is not warned about',
                 '.SH SYNOPSIS', '.B ' + roff(usage), '.SH DESCRIPTION']
    item = None  # the description lines of the item being read

    def flush():
        nonlocal item
        if item is not None:
            out_lines.append(roff(' '.join(item)) if item else '')
            item = None

    for line in lines[1:]:
        if not line.strip():
            flush()
            out_lines.append('.PP')
            continue
        if re.fullmatch(r'[a-z][a-z ]*:', line):
            flush()
            out_lines.append('.SH ' + line[:-1].upper())
            continue
        m = re.fullmatch(r'  (\S.*?)(?:\s{2,}(\S.*))?', line)
        if m:
            flush()
            out_lines += ['.TP', '.B ' + roff(m.group(1))]
            item = [m.group(2)] if m.group(2) else []
        elif item is not None and line.startswith('   '):
            item.append(line.strip())
        else:
            flush()
            out_lines.append(roff(line.strip()))
    flush()
    # No empty paragraphs before a heading.
    cleaned = []
    for l in out_lines:
        if l.startswith('.SH') and cleaned and cleaned[-1] == '.PP':
            cleaned.pop()
        if l == '.PP' and cleaned and cleaned[-1] in ('.PP', '.SH DESCRIPTION') or l == '':
            continue
        cleaned.append(l)
    page = '\n'.join(cleaned) + '\n'
    with open(out, 'w') as f:
        f.write(page)
    # Compressed with no time stamp, so that the package's bytes depend on the text alone.
    with open(out + '.gz', 'wb') as f:
        f.write(gzip.compress(page.encode(), 9, mtime=0))


def main(argv):
    mode, source, out, service, suite = argv[1:6]
    with open(source) as f:
        text = substitute(f.read(), service, suite)
    if mode == 'header':
        header(text, out)
    elif mode == 'manual':
        manual(text, out, argv[6])
    else:
        raise SystemExit('unknown mode ' + mode)


if __name__ == '__main__':
    main(sys.argv)
