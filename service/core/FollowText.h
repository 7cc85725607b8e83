// The text vxsyncctl follow prints for a record of the client's event log.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The message with every Windows-form path in it ("C:\home\ann\Orve\a.txt")
// turned into its host form ("/home/ann/Orve/a.txt") through the process's
// drive map, so that the user sees the paths of their own system. Names on
// the host never hold "\" (such a name has no Windows form), so every
// backslash after a mapped drive's root is a separator; a drive that is not
// mapped is left as it stands.
std::u16string HostFormMessage(std::u16string_view message);

// True for the records worth a line: finished transfers and changes applied.
// A download's answer is recorded apart from the file's arrival in place: only
// the arrival gets a line.
bool IsTransferRecord(std::u16string_view message);

// The progress line for the service's counters of pending transfers
// ("Transferring: 5 of 10 bytes (50%)"), or none when nothing large is moving
// or nothing moved yet or since the last look (*lastMoved, updated on every look).
std::optional<std::string> ProgressLine(uint64_t totalBytes, uint64_t movedBytes,
                                        uint64_t* lastMoved);
