#pragma once
// The connection catalog's slot in the application state (connections.json itself is
// read and written by catalog_files).
#include <memory>

#include "core/guarded.hpp"
#include "core/result.hpp"
#include "domain/connection_definition.hpp"

namespace qvx::infrastructure::catalogs {

inline constexpr const char* kConnectionCatalogLockPrefix = "Connection catalog lock poisoned: ";
inline constexpr std::string_view kConnectionsFileName = "connections.json";

using ConnectionCatalogSlot = Guarded<domain::ConnectionCatalog>;

inline std::shared_ptr<ConnectionCatalogSlot> make_connection_catalog_slot(domain::ConnectionCatalog catalog = {}) {
    return std::make_shared<ConnectionCatalogSlot>(kConnectionCatalogLockPrefix, std::move(catalog));
}

inline Result<ConnectionCatalogSlot::Guard> lock_connection_catalog(ConnectionCatalogSlot& slot) {
    return slot.lock();
}

}  // namespace qvx::infrastructure::catalogs
