// The texts in the user's language, from the build tree's catalogues (build/locale) and from a
// catalogue made here. CTest runs each test in a process of its own: each sets up the texts as
// a program's main() does.
#include "base/i18n/Translation.h"
#include "base/text/UnicodeString.h"
#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <libintl.h>

using namespace ampora;

namespace {

// The build tree's catalogues (build/locale).
constexpr const char* kBuildCatalogues = AMPORA_BUILD_CATALOGUES;

void setUpLocale(const char* lang, const char* language, std::initializer_list<const char*> folders) {
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", lang, 1);
    ::setenv("LANGUAGE", language, 1);
    i18n::setUpTexts(folders);
    // gettext keeps its answers by the locale's name; this is its way of telling it that
    // LANGUAGE changed within the process, which a program's never does.
    ::textdomain(::textdomain(nullptr));
}

} // namespace

TEST(Translation, TextsFollowTheLanguageOverALocaleThatIsNotC) {
    struct Case {
        const char *lang, *language, *title, *body;
    } cases[] = {
        {"C.UTF-8", "de", "Niedriger Batteriestand: Maus", "Noch 7\u00a0% Batterieladung"},
        {"C.UTF-8", "fr:de", "Batterie faible\u00a0: Maus", "Il reste 7\u202f% de batterie"},
        // LANGUAGE is a list: a language without a catalogue gives way to the next one.
        {"C.UTF-8", "eo:ja", "Mausのバッテリー残量が少なくなっています", "バッテリー残量は7%です"},
        // The C locale outranks LANGUAGE; no catalogue at all gives English.
        {"C", "de", "Low Battery on Maus", "7% of battery remaining"},
        {"C.UTF-8", "eo", "Low Battery on Maus", "7% of battery remaining"},
    };
    for (auto& c : cases) {
        setUpLocale(c.lang, c.language, {kBuildCatalogues});
        EXPECT_EQ(i18n::trFormat("Low Battery on {}", "Maus"), c.title) << c.lang << " " << c.language;
        EXPECT_EQ(i18n::trFormat("{}% of battery remaining", 7), c.body) << c.lang << " " << c.language;
    }
}

TEST(Translation, OnlyTheTextsChangeLanguage) {
    setUpLocale("C.UTF-8", "de", {kBuildCatalogues});
    ASSERT_STREQ(i18n::tr("Install"), "Installieren");
    // The C library's own messages, which reach log lines, and every locale category stay C's.
    EXPECT_STREQ(std::strerror(ENOENT), "No such file or directory");
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    EXPECT_EQ(fmt::format("{}", 2.5), "2.5");
}

TEST(Translation, PluralFormsAreTheLanguagesOwn) {
    setUpLocale("C.UTF-8", "pl", {kBuildCatalogues});
    const char* one = "{} takes {} argument (see ampora-ctl --help)";
    const char* many = "{} takes {} arguments (see ampora-ctl --help)";
    EXPECT_EQ(i18n::trnFormat(one, many, 1, "x", 1), "x przyjmuje 1 argument (zobacz ampora-ctl --help)");
    EXPECT_EQ(i18n::trnFormat(one, many, 2, "x", 2), "x przyjmuje 2 argumenty (zobacz ampora-ctl --help)");
    EXPECT_EQ(i18n::trnFormat(one, many, 5, "x", 5), "x przyjmuje 5 argumentów (zobacz ampora-ctl --help)");
}

TEST(Translation, ACatalogueFoundLaterOrBrokenFallsBackToEnglish) {
    // A catalogue of another version, read from the system: a translation that is no format
    // string for the values gives the English text, never an exception.
    test::TempDir dir;
    test::writeFile(dir / "de.po", "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                                   "msgid \"Low Battery on {}\"\nmsgstr \"Akku {} {\"\n\n"
                                   "msgid \"Release notes: {}\"\nmsgstr \"Hinweise: {1}\"\n");
    std::filesystem::create_directories(dir / "locale/de/LC_MESSAGES");
    std::string make = "msgfmt -o " + (dir / "locale/de/LC_MESSAGES/ampora-helper.mo").string() + " " +
                       (dir / "de.po").string();
    ASSERT_EQ(std::system(make.c_str()), 0);
    // The first folder that is there is read: the missing one is passed over.
    setUpLocale("C.UTF-8", "de", {"no-such-folder", (dir / "locale").c_str()});
    EXPECT_EQ(i18n::trFormat("Low Battery on {}", "Maus"), "Low Battery on Maus");
    EXPECT_EQ(i18n::trFormat("Release notes: {}", "https://x"), "Release notes: https://x");
}

TEST(UnicodeString, DisplayWidthCountsTerminalColumns) {
    struct Case {
        const char* text;
        size_t width;
    } cases[] = {
        {"", 0},
        {"LEVEL", 5},
        {"LÄDT", 4},                 // a precomposed letter
        {"La\xcc\x88" "dt", 4},      // a combining mark takes no column
        {"名前", 4},                 // wide
        {"充電中 ok", 9},
        {"10\u00a0%", 4},            // no-break space
        {"\xff" "a", 2},             // a stray byte, shown as one replacement character
    };
    for (auto& c : cases) EXPECT_EQ(text::displayWidth(c.text), c.width) << c.text;
}
