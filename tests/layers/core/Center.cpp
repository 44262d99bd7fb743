#include "base/log/Log.h"
#include "adapters/suite/SuiteDefaults.h"
#include <sdbus-c++/sdbus-c++.h>
