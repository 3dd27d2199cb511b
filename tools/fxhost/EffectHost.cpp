/*
 * Opens the effect library through the client, and adds a hint on building or naming it when the
 * file is not found.
 */
#include "EffectHost.h"

namespace fxhost {

std::string DefaultLibraryPath() { return dqxclient::FindLibrary(kLibraryRelDir, FXHOST_LIBRARY_NAME); }

bool EffectLibrary::Open(const std::string &path, std::string *error) {
    if (dqxclient::Library::Open(path, error)) return true;
    if (failure() == dqxclient::OpenFailure::NotFound)
        *error += " (build it, or name it with --library or $DQX_LIBRARY)";
    return false;
}

}  // namespace fxhost
