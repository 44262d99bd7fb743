#include "base/i18n/Translation.h"

#include <libintl.h>

namespace ampora::i18n {

const char* tr(const char* msgid) { return dgettext(kTextDomain, msgid); }

} // namespace ampora::i18n
