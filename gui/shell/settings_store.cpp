#include "shell/settings_store.h"

#include "system/files.h"

namespace qmvacc {
namespace {

// Only a file of the data folder itself: the page's text never reaches
// another folder.
bool plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

json read_store_file(const std::string& path, std::string_view name) {
    auto bytes = sys::read_file(path);
    if (!bytes) {
        if (sys::is_not_found(bytes.error())) return json::object();
        throw store_error("failed to read store file " + std::string(name) + ": " + bytes.error().text());
    }
    json values;
    try {
        values = json::parse(*bytes);
    } catch (const json::exception& e) {
        throw store_error("store file " + std::string(name) + " is damaged: " + json_exception_detail(e));
    }
    if (!values.is_object()) throw store_error("store file " + std::string(name) + " is damaged: not a JSON object");
    return values;
}

}  // namespace

std::uint64_t settings_stores::load(std::string_view name) {
    if (!plain_file_name(name)) throw store_error("store path must be a file name of the data folder: " + std::string(name));
    const auto folder = sys::app_data_folder(identifier_);
    if (!folder) throw store_error("the application's data folder is unknown");
    const std::string path = sys::join_path(*folder, name);

    std::lock_guard lock(mutex_);
    for (const auto& [id, s] : stores_) {
        if (s.path == path) return id;
    }
    json values = read_store_file(path, name);
    const std::uint64_t id = next_id_++;
    stores_.emplace(id, store{path, std::move(values)});
    return id;
}

settings_stores::store& settings_stores::find(std::uint64_t id) {
    const auto it = stores_.find(id);
    if (it == stores_.end()) throw store_error("no store with id " + std::to_string(id));
    return it->second;
}

std::pair<json, bool> settings_stores::get(std::uint64_t id, std::string_view key) {
    std::lock_guard lock(mutex_);
    const json& values = find(id).values;
    const auto it = values.find(std::string(key));
    if (it == values.end()) return {nullptr, false};
    return {*it, true};
}

void settings_stores::set(std::uint64_t id, std::string key, json value) {
    std::lock_guard lock(mutex_);
    find(id).values[std::move(key)] = std::move(value);
}

void settings_stores::save(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    const store& s = find(id);
    if (auto error = sys::write_file_atomically(s.path, to_json_text(s.values))) {
        throw store_error("failed to save store file " + s.path + ": " + error->text());
    }
}

}  // namespace qmvacc
