#include "core/Client.h"
#include "base/Error.h"
#include <sdbus-c++/sdbus-c++.h>
#  include "programs/agent/Agent.h"
