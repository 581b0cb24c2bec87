// The catalogue's item visibility rule as item conversations need it: whether a viewer may see a
// catalogue item at all.
#pragma once

#include <string>
#include <string_view>

#include "db.hpp"
#include "routes/caller.hpp"

namespace zd {
struct AppState;
}

namespace zd::routes::community {

struct VisibleItem {
    std::string name;
    std::string author_id;
};

// The item's name and author when the catalogue is on and the viewer may see the item:
// a public item of an enabled, unblocked author to everybody (anonymous viewers too); a deleted
// item to administrators only; any other item to administrators and its author. 404 otherwise,
// the same answer as for a missing item.
VisibleItem visible_item(Tx& tx, const AppState& state, std::string_view item_id, const zd::auth::MaybeUser& viewer);

}  // namespace zd::routes::community
