// libgit2's functions, opened on the first repository query (platform/dl):
// start-up reads no repository, and libgit2 brings its TLS, SSH and HTTP
// parser libraries.
#include "utils/git/libgit2.hpp"

#include <git2.h>

namespace dl = tovalo::platform::dl;

constinit dl::OnDemandLibrary tovalo::utils::git::libgit2(TOVALO_LIBGIT2);

TOVALO_FORWARD(tovalo::utils::git::libgit2, int, git_libgit2_init, (void), ())
TOVALO_FORWARD(tovalo::utils::git::libgit2, const git_error*, git_error_last, (void), ())
TOVALO_FORWARD(tovalo::utils::git::libgit2, int, git_repository_open_ext,
               (git_repository * *out, const char* path, unsigned int flags, const char* ceiling_dirs),
               (out, path, flags, ceiling_dirs))
TOVALO_FORWARD(tovalo::utils::git::libgit2, void, git_repository_free, (git_repository * repo), (repo))
TOVALO_FORWARD(tovalo::utils::git::libgit2, int, git_repository_head, (git_reference * *out, git_repository* repo),
               (out, repo))
TOVALO_FORWARD(tovalo::utils::git::libgit2, void, git_reference_free, (git_reference * ref), (ref))
TOVALO_FORWARD(tovalo::utils::git::libgit2, const char*, git_reference_shorthand, (const git_reference* ref), (ref))
