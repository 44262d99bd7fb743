#include "adapters/service/DeviceService.h"
#include "core/ConnectionCenter.h"
