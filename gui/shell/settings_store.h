// The page's key-value stores: JSON object files in the application's data
// folder (the page keeps its settings in ".settings.dat"), held in memory
// between a load and a save.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "command/json_value.h"

namespace qmvacc {

// What the page's call rejects with; what() is the text.
class store_error : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

class settings_stores {
public:
    // `identifier` names the application's data folder.
    explicit settings_stores(std::string identifier) : identifier_(std::move(identifier)) {}

    // The store of the file `name` (a plain file name in the data folder),
    // read from the file on its first load: a missing file is an empty store,
    // a damaged one an error, never replaced. The id is the same for every
    // load of one file.
    std::uint64_t load(std::string_view name);

    // The value and whether the key has one.
    std::pair<json, bool> get(std::uint64_t id, std::string_view key);
    void set(std::uint64_t id, std::string key, json value);
    // Writes the store to its file; the old file stays whole until the new
    // one is complete.
    void save(std::uint64_t id);

private:
    struct store {
        std::string path;
        json values;
    };
    store& find(std::uint64_t id);

    std::string identifier_;
    std::mutex mutex_;
    std::map<std::uint64_t, store> stores_;
    std::uint64_t next_id_ = 1;
};

}  // namespace qmvacc
