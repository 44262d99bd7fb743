#pragma once
// The texts a person reads (notifications, the update notifier, ampora-ctl) in that person's
// language, through gettext. The message ids are the English texts themselves, so that without
// a catalogue (the C locale, a language not translated) every text is the English one. Texts
// with values in them are fmt format strings ("{}% of battery remaining"); format them with
// fmt::runtime. Log lines are never translated.
namespace ampora::i18n {

// The gettext domain of every program of the project.
inline constexpr const char* kTextDomain = "ampora-helper";

// The text for msgid in the user's language, or msgid itself. Any thread.
const char* tr(const char* msgid);

} // namespace ampora::i18n
