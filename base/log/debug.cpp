// Debug-class state (the class parser comes with the configuration lexer).
#include "base/log/debug.h"

uint32_t zrDebugClass = 0;
char zrDebugClassBytes[zrDebugClassByteCount];
int zrTimingLevel = 0;

uint32_t getDebugClass_() { return zrDebugClass; }
