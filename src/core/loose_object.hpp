#pragma once
// The start of an object git keeps loose (one zlib-compressed file below
// `objects/`, as every commit is written), read without starting git: a commit just
// made is read where a git call would cost more than the commit's own work.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace trelbo::core {

struct LooseObject {
  std::string type;  // "commit", "tree", "blob" or "tag"
  std::size_t size = 0;  // as the object's header declares it
  // The object's content after its header, up to the length asked for: shorter
  // than `size` when the rest was not asked for.
  std::string start;
};

// The object named `name` (hex) in the objects folder `objects_dir`, its content up to
// `max_bytes`; nullopt when it is not kept loose there (packed, elsewhere) or its
// file is not one git wrote.
std::optional<LooseObject> read_loose_object(const std::filesystem::path& objects_dir, std::string_view name,
                                             std::size_t max_bytes);

}  // namespace trelbo::core
