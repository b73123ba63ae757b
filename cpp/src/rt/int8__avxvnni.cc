// AVX-VNNI integer products (256-bit vpdpbusd): see int8_ymm.inc.
#include "common/cpu_features.h"

VADUZ_KERNEL_FILE_FOR_PLUS(avx2, ::vaduz::cpu::kAvxVnni);

#define VADUZ_INT8_VNNI 1
#define VADUZ_INT8_PANEL int8_panel__avxvnni
#include "int8_ymm.inc"
