#include "base/i18n/Translation.h"

#include <filesystem>
#include <libintl.h>
#include <locale.h>
#include <system_error>

namespace ampora::i18n {
namespace {

// The user's LC_MESSAGES over the C locale; none before setUpTexts, or when the environment
// names a locale that is not installed (every text is then English). Written once by
// setUpTexts before any thread starts; only read after.
locale_t messages = locale_t(nullptr);

// gettext's answer in the messages locale. The process keeps the C locale in every category:
// set for the whole process, LC_MESSAGES would also translate strerror() and the C library's
// other messages, which end up in log lines, and logs stay English. gettext reads the calling
// thread's locale, so each lookup wears the messages locale for its own duration.
template <typename Lookup>
const char* inMessagesLocale(const char* english, Lookup lookup) {
    if (!messages) return english;
    locale_t previous = uselocale(messages);
    const char* text = lookup();
    uselocale(previous);
    return text;
}

} // namespace

void setUpTexts(std::initializer_list<const char*> catalogueFolders) {
    if (messages) freelocale(messages);
    messages = newlocale(LC_MESSAGES_MASK, "", locale_t(nullptr));
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    // Without its own path the program keeps gettext's own folder.
    if (!ec) {
        // With none of them there, the last one (the installed one) all the same: no catalogue
        // is found in it, and every text is English.
        fs::path chosen;
        for (const char* folder : catalogueFolders) {
            chosen = (program.parent_path() / folder).lexically_normal();
            if (fs::is_directory(chosen, ec)) break;
        }
        if (!chosen.empty()) bindtextdomain(kTextDomain, chosen.c_str());
    }
    bind_textdomain_codeset(kTextDomain, "UTF-8");
}

const char* tr(const char* msgid) {
    // gettext's answer for "" is the catalogue's header: no text of ours is empty, but keep it so.
    if (!*msgid) return msgid;
    return inMessagesLocale(msgid, [&] { return dgettext(kTextDomain, msgid); });
}

const char* trn(const char* msgid, const char* plural, unsigned long n) {
    return inMessagesLocale(n == 1 ? msgid : plural, [&] { return dngettext(kTextDomain, msgid, plural, n); });
}

} // namespace ampora::i18n
