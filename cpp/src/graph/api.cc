// Exported C functions of the graph family.
#include "vaduz_u.h"
