// Stand-ins for entry points whose modules are not in this tree yet: each says
// so and fails cleanly. They are weak definitions, so a module that lands with the
// real entry point takes over at once, even before its stand-in is deleted here.
// None is left at present.
#include "admin/pending.h"
