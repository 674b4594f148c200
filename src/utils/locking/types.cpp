/*
 * Gives each granted lock a fresh random UUID as its identity.
 */
#include "utils/locking/types.hpp"

#include "utils/ids/uuid.hpp"

namespace tovalo::utils::locking {

FileLockId FileLockId::generate() { return FileLockId{ids::new_v4_uuid()}; }

} // namespace tovalo::utils::locking
