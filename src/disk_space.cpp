#include "disk_space.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "log.hpp"

namespace zd {

bool no_space_errno(int err) noexcept { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

DiskRefused::DiskRefused(Why why)
    : std::system_error(ENOSPC, std::generic_category(), std::string(why == Why::Reserve ? kNoSpace : kShareSpent)),
      why_(why) {}

std::string_view DiskRefused::text() const noexcept { return why_ == Why::Reserve ? kNoSpace : kShareSpent; }

// ---- DiskHold ---------------------------------------------------------------------------------

DiskHold::DiskHold(DiskHold&& o) noexcept
    : space_(std::move(o.space_)), client_(std::move(o.client_)), most_(o.most_), bytes_(o.bytes_), ahead_(o.ahead_) {
    o.bytes_ = 0;
    o.ahead_ = 0;
}

DiskHold& DiskHold::operator=(DiskHold&& o) noexcept {
    if (this != &o) {
        if (space_ && bytes_) space_->give_back(client_, bytes_, ahead_);
        space_ = std::move(o.space_);
        client_ = std::move(o.client_);
        most_ = o.most_;
        bytes_ = o.bytes_;
        ahead_ = o.ahead_;
        o.bytes_ = 0;
        o.ahead_ = 0;
    }
    return *this;
}

DiskHold::~DiskHold() {
    if (space_ && bytes_) space_->give_back(client_, bytes_, ahead_);
}

void DiskHold::grow(std::uint64_t bytes) {
    if (!space_ || bytes == 0) return;
    const std::uint64_t taken = std::min(ahead_, bytes);
    if (bytes > taken) {
        space_->take(client_, most_, bytes - taken, false);
        bytes_ += bytes - taken;
    }
    if (taken) {
        space_->wrote_ahead(taken);
        ahead_ -= taken;
    }
}

void DiskHold::take_ahead(std::uint64_t bytes) {
    if (!space_ || bytes == 0) return;
    space_->take(client_, most_, bytes, true);
    bytes_ += bytes;
    ahead_ += bytes;
}

// ---- DiskSpace --------------------------------------------------------------------------------

std::uint64_t DiskSpace::reserve_for(std::uint64_t size) noexcept { return std::min(kReserve, size / 4); }

std::shared_ptr<DiskSpace> DiskSpace::of(const std::filesystem::path& dir) {
    auto probe = [dir]() -> std::optional<DiskFigures> {
        struct statvfs st {};
        if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
        const std::uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
        return DiskFigures{static_cast<std::uint64_t>(st.f_blocks) * unit, static_cast<std::uint64_t>(st.f_bavail) * unit};
    };
    return std::make_shared<DiskSpace>(std::move(probe), kMaxAge);
}

void DiskSpace::probe_with(Probe probe, std::chrono::steady_clock::duration max_age) {
    std::lock_guard lock(mu_);
    probe_ = std::move(probe);
    max_age_ = max_age;
    read_once_ = false;
}

DbWrites DiskSpace::writes_for(std::uint64_t size, std::uint64_t free, const DatabaseNeed& need) noexcept {
    const std::uint64_t reserve = reserve_for(size);
    const std::uint64_t floor = floor_for(size);
    // What the disk holds beyond the copy back, which must always find its room.
    const std::uint64_t spare = free - std::min(free, need.copy_back);
    if (free >= need.copy_back && spare >= floor && spare + need.log_room >= reserve) return DbWrites::All;
    if (free >= need.copy_back && spare >= floor / 2) return DbWrites::Small;
    return DbWrites::None;
}

void DiskSpace::refresh(std::chrono::steady_clock::duration max_age) {
    const auto now = std::chrono::steady_clock::now();
    if (read_once_ && now - read_at_ < max_age) return;
    read_once_ = true;
    read_at_ = now;
    written_since_ = 0;
    figures_ = probe_();
    judge_locked();
}

void DiskSpace::judge_locked() {
    // Unknown figures refuse nothing: the writes themselves still fail on a full disk.
    const bool full = figures_ && figures_->free < reserve_for(figures_->size) + need_.copy_back;
    if (full == full_) return;
    full_ = full;
    auto logger = log::get("zd_revev::disk");
    if (full)
        logger->warn("disk space below the reserve: uploads and request bodies that need a temporary file are refused "
                     "free={} reserve={} copy_back={}",
                     figures_->free, reserve_for(figures_->size), need_.copy_back);
    else
        logger->info("disk space above the reserve again: uploads are taken");
}

std::uint64_t DiskSpace::growth_for(std::uint64_t size, std::uint64_t free, const DatabaseNeed& need) noexcept {
    const std::uint64_t kept = need.copy_back + floor_for(size) / 2;
    return free > kept ? (free - kept) / 2 : 0;
}

DbAllowance DiskSpace::database(const DatabaseNeed& need) {
    std::lock_guard lock(mu_);
    refresh(std::min<std::chrono::steady_clock::duration>(max_age_, kDatabaseAge));
    need_ = need;
    judge_locked();
    if (!figures_) return {};
    const DbAllowance allowed{writes_for(figures_->size, free_now(), need), growth_for(figures_->size, free_now(), need)};
    const DbWrites writes = allowed.writes;
    if (writes == writes_) return allowed;
    const DbWrites was = writes_;
    writes_ = writes;
    auto logger = log::get("zd_revev::disk");
    if (writes == DbWrites::All) {
        logger->info("disk space above the reserve again: database writes are taken");
    } else if (writes == DbWrites::None) {
        logger->warn("disk space below the floor: every database write is refused free={} floor={} copy_back={}",
                     free_now(), floor_for(figures_->size), need.copy_back);
    } else if (was == DbWrites::All) {
        logger->warn("disk space below the reserve: pushes and other data writes are refused, sign-ins and small "
                     "account writes taken free={} reserve={} copy_back={} log_room={}",
                     free_now(), reserve_for(figures_->size), need.copy_back, need.log_room);
    } else {
        logger->info("disk space above the floor again: sign-ins and small account writes are taken");
    }
    return allowed;
}

std::chrono::steady_clock::duration DiskSpace::database_age() {
    std::lock_guard lock(mu_);
    return std::min<std::chrono::steady_clock::duration>(max_age_, kDatabaseAge);
}

std::uint64_t DiskSpace::free_now() const {
    return figures_->free - std::min(figures_->free, written_since_ + ahead_);
}

bool DiskSpace::full() {
    std::lock_guard lock(mu_);
    refresh(max_age_);
    return full_;
}

DiskHold DiskSpace::hold(std::string client, std::uint64_t most) {
    DiskHold h;
    h.space_ = shared_from_this();
    h.client_ = std::move(client);
    h.most_ = most;
    return h;
}

std::uint64_t DiskSpace::held(const std::string& client) {
    std::lock_guard lock(mu_);
    if (client.empty()) return total_held_;
    auto it = held_.find(client);
    return it == held_.end() ? 0 : it->second;
}

void DiskSpace::take(const std::string& client, std::uint64_t most, std::uint64_t bytes, bool ahead) {
    std::lock_guard lock(mu_);
    refresh(max_age_);
    if (figures_) {
        const std::uint64_t reserve = reserve_for(figures_->size);
        const std::uint64_t free = free_now();
        // The reserve stays whole, and so does the room that copying the database's log back
        // needs beyond it: both are the database's.
        const std::uint64_t kept = reserve + need_.copy_back;
        if (free < kept || free - kept < bytes) throw DiskRefused(DiskRefused::Why::Reserve);
        if (!client.empty()) {
            // Shares are of the room above the reserve: the copy back's need comes and goes with
            // the copies, and the check above keeps it.
            const std::uint64_t room = free - reserve + total_held_;
            const std::uint64_t share = room >= most ? std::max(room / 8, most) : room / 8;
            auto it = held_.find(client);
            const std::uint64_t mine = it == held_.end() ? 0 : it->second;
            if (mine > share || share - mine < bytes) throw DiskRefused(DiskRefused::Why::Share);
        }
    }
    (ahead ? ahead_ : written_since_) += bytes;
    total_held_ += bytes;
    if (!client.empty()) held_[client] += bytes;
}

void DiskSpace::wrote_ahead(std::uint64_t bytes) noexcept {
    std::lock_guard lock(mu_);
    ahead_ -= std::min(ahead_, bytes);
    written_since_ += bytes;
}

void DiskSpace::give_back(const std::string& client, std::uint64_t bytes, std::uint64_t unwritten) noexcept {
    std::lock_guard lock(mu_);
    ahead_ -= std::min(ahead_, unwritten);
    total_held_ -= std::min(total_held_, bytes);
    if (client.empty()) return;
    auto it = held_.find(client);
    if (it == held_.end()) return;
    it->second -= std::min(it->second, bytes);
    if (it->second == 0) held_.erase(it);
}

}  // namespace zd
