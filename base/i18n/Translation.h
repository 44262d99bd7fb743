#pragma once
// The texts a person reads (notifications, the update notifier, ampora-ctl) in that person's
// language, through gettext. The message ids are the English texts themselves, so that without
// a catalogue (the C locale, a language not translated) every text is the English one. Texts
// with values in them are fmt format strings ("{}% of battery remaining"): trFormat formats
// them. Log lines are never translated. The catalogues are po/*.po (docs/translations.md).
#include <fmt/format.h>

#include <initializer_list>

namespace ampora::i18n {

// The gettext domain of every program of the project.
inline constexpr const char* kTextDomain = "ampora-helper";

// Makes this program's texts follow the user's language. Call it first thing in main(), before
// any thread starts. It reads LC_MESSAGES alone from the environment (LC_ALL, LC_MESSAGES, LANG),
// and only for these texts: the process stays in the C locale, so what the programs parse, the
// files they write and their log lines (strerror's words included) never depend on the user's
// locale. The catalogues are read from the first of catalogueFolders that is a folder, each
// relative to the folder of the running executable (the build tree's copy first, then the
// installed one); texts are always UTF-8. Like every gettext program, it heeds LANGUAGE (a list
// such as "de:fr") only over a locale that is not C: LANG=C.UTF-8 LANGUAGE=de gives German,
// LANG=C gives English whatever LANGUAGE says.
void setUpTexts(std::initializer_list<const char*> catalogueFolders);

// The text for msgid in the user's language, or msgid itself. Any thread.
const char* tr(const char* msgid);
// The text for n of something: msgid (English singular) or plural, in the user's language with
// its own plural forms. Any thread.
const char* trn(const char* msgid, const char* plural, unsigned long n);

namespace detail {
template <typename... Args>
std::string format(const char* translated, const char* english, const Args&... args) {
    // A catalogue is checked at build time, but one read from the system may be another
    // version's: a translation that is no format string for these values gives the English text.
    try {
        return fmt::format(fmt::runtime(translated), args...);
    } catch (const fmt::format_error&) {
        return fmt::format(fmt::runtime(english), args...);
    }
}
} // namespace detail

// tr(msgid) formatted with args.
template <typename... Args>
std::string trFormat(const char* msgid, const Args&... args) {
    return detail::format(tr(msgid), msgid, args...);
}

// trn(msgid, plural, n) formatted with args.
template <typename... Args>
std::string trnFormat(const char* msgid, const char* plural, unsigned long n, const Args&... args) {
    return detail::format(trn(msgid, plural, n), n == 1 ? msgid : plural, args...);
}

} // namespace ampora::i18n
