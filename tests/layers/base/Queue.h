#pragma once
#include "core/devices/Device.h"
#include <plist/plist.h>
#include <string>
