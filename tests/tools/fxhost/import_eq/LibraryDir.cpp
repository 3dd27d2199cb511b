// The in-process fits load the library of this build tree, as fxhost does.
#include "EffectHost.h"

namespace fxhost {
extern const char kLibraryRelDir[] = FXHOST_LIBRARY_RELDIR;
}
