// Symbol visibility: the library is built with -fvisibility=hidden and only
// declarations marked VADUZ_API are exported from vaduz_u.so.
#pragma once

#define VADUZ_API __attribute__((visibility("default")))
