// Exported C functions of the query family.
#include "vaduz_u.h"
