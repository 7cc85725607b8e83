// Node paths: "/"-separated components with a leading "/", compared without
// regard to ASCII letter case with one trailing "/" ignored. The helpers keep
// no state; those that can fail on their input raise E_INVALIDARG as a
// CNodePathError, which the calling operation turns into its result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types/HResult.h"

namespace Nimbol {

struct CNodePathError {
    HRESULT hr;
};

inline constexpr char16_t kPathSPSUser[] = u"/SPS/User/";
inline constexpr char16_t kPathSPSMachineSlash[] = u"/SPS/Machine/";
inline constexpr char16_t kPathGroupMembers[] = u"/SPS/Machine/GroupMembers";
inline constexpr char16_t kPathAllUsersFormat[] = u"/SPS/AllUsers/%s/";
inline constexpr char16_t kPathSPSMachine[] = u"/SPS/Machine";
inline constexpr char16_t kPathRegistrationMachine[] = u"/OPS/Registration/Machine";
inline constexpr char16_t kPathRegistrationUser[] = u"/OPS/Registration/User";
inline constexpr char16_t kPathFramework[] = u"/OPS/Framework";
inline constexpr char16_t kPathAutoDeleteUsers[] = u"/OPS/Framework/AutoDeleteUsers";
inline constexpr char16_t kPathMachineTasks[] = u"/SPS/Machine/1/Agent/Tasks";
inline constexpr char16_t kPathAgentTasks[] = u"/OPS/Agent/Tasks";
inline constexpr char16_t kPathSVSTasks[] = u"/SVS/Machine/Tasks";

// Limits of the stored form (the schema's column sizes).
inline constexpr size_t kMaxStoredPath = 4096;
inline constexpr size_t kMaxNodeName = 255;

std::u16string GetNodePathComponent(std::u16string_view path, uint32_t index);
uint32_t CountNodePathComponents(std::u16string_view path);
std::u16string GetParentNodePath(std::u16string_view path);
std::u16string GetNodeLeafName(std::u16string_view path);
void AppendNodePath(std::u16string& path, std::u16string_view component);
int CompareNodePaths(std::u16string_view a, std::u16string_view b);
bool NodePathEquals(std::u16string_view path, std::u16string_view text);
// Raises CNodePathError{E_INVALIDARG} for an empty ancestor.
bool IsDescendantNodePath(std::u16string_view ancestor, std::u16string_view path);
bool IsValidInstancePath(std::u16string_view path);
std::u16string ToAllUsersPath(std::u16string_view path, std::u16string_view user);

// The stored form of a path: exactly one trailing "/".
std::u16string StoredNodePath(std::u16string_view path);
// The bounds of an indexed range that holds a stored path's strict
// descendants: every stored path p with low <= p < high (under the Nodes
// table's NOCASE collation) lies below it, and nothing else does, whatever
// characters ("_", "%", "'") the names hold.
void DescendantRange(std::u16string_view storedPath, std::u16string* low, std::u16string* high);

// ASCII-only letter folding, as the Nodes table's NOCASE collation folds.
char16_t FoldAscii(char16_t c);
bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace Nimbol
