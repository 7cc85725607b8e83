// The name under which a local item is kept when the server holds its name
// already: "_<n>" before the extension of a file, after the name of a folder
// or of a file without an extension. Only the last path component is looked
// at, so a dotted folder above an extensionless file stays as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#pragma GCC visibility push(hidden)

std::u16string MakeNumberedPath(const std::u16string& path, bool folder, uint32_t number);

// What a probe knows of one candidate.
enum class PathUse { Free, Taken, Unknown };
using PathUseProbe = std::function<PathUse(const std::u16string& candidate)>;

// A search stops after this many candidates, so that it ends even when the
// probe never knows.
inline constexpr uint32_t kMaxNumberedPaths = 1000;

// The first numbered path, from 1 on, that the probe reports free; a candidate
// it cannot judge is passed over. False when none was free.
bool FindFreeNumberedPath(const std::u16string& path, bool folder, const PathUseProbe& probe,
                          std::u16string& found);

#pragma GCC visibility pop
