// The shipped library's dynamic symbol table is fixed by its linker version
// script (cmake/vaduz_u.map): the C functions declared in vaduz_u.h, marked
// VADUZ_C_API there, and nothing else.  Internal declarations need no
// marking; this one expands to nothing and goes once no header uses it.
#pragma once

#define VADUZ_API
