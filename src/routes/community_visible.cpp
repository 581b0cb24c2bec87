/*
 * Decides whether a viewer may see one catalogue item, answering each refusal with the same 404 so
 * that a hidden item looks like a missing one.
 */
#include "routes/community_visible.hpp"

#include "error.hpp"
#include "lib.hpp"

namespace zd::routes::community {

VisibleItem visible_item(Tx& tx, const AppState& state, std::string_view item_id, const zd::auth::MaybeUser& viewer) {
    if (!state.config->community_enabled) throw ApiError::not_found();
    struct ItemRow {
        VisibleItem item;
        std::string status;
        bool author_blocked = false;
        bool author_disabled = false;
    };
    // An author without a community_authors row counts as not blocked: the left join keeps the
    // item and COALESCE turns the NULL into 0.
    auto row = tx.row(
        "SELECT i.name, i.author_id, i.status, COALESCE(a.blocked, 0), u.disabled FROM community_items i "
        "JOIN users u ON u.id = i.author_id LEFT JOIN community_authors a ON a.user_id = i.author_id WHERE i.id = ?1",
        Params{item_id}, [](const Row& r) {
            return ItemRow{VisibleItem{r.text(0), r.text(1)}, r.text(2), r.i64(3) != 0, r.i64(4) != 0};
        });
    if (!row) throw ApiError::not_found();
    const bool admin = viewer && viewer->is_admin;
    const bool author = viewer && viewer->user_id == row->item.author_id;
    bool visible = false;
    if (row->status == "public" && !row->author_blocked && !row->author_disabled) {
        visible = true;
    } else if (row->status == "deleted") {
        // Deletion hides the item even from its own author.
        visible = admin;
    } else {
        // Public items of a blocked or disabled author also land here, so they stay visible to
        // administrators and that author alone.
        visible = admin || author;
    }
    if (!visible) throw ApiError::not_found();
    return std::move(row->item);
}

}  // namespace zd::routes::community
