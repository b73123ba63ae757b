// Exported C functions of the finetune family.
#include "vaduz_u.h"
