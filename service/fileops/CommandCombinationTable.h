// How a change combines with a command already queued for the same item:
// a fixed table keyed by (queued command type, incoming change kind).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#pragma GCC visibility push(hidden)

enum CommandCombinationAction : int32_t {
    COMBINE_KEEP = 0,         // the queued command absorbs the change
    COMBINE_REPLACE = 1,      // the change replaces the queued command
    COMBINE_MOVE_TARGET = 2,  // the record moves to the change's target
    COMBINE_SET_UPDATED_PATH = 3,
    COMBINE_APPEND = 6,  // the change follows the queued work
};

class CCommandCombinationTable {
public:
    CCommandCombinationTable();
    // COMBINE_APPEND for a pair the table does not hold.
    int32_t GetAction(std::pair<int32_t, int32_t> queuedAndIncoming) const;
    size_t GetPairCount() const { return m_actions.size(); }

private:
    std::map<std::pair<int32_t, int32_t>, int32_t> m_actions;
};

const CCommandCombinationTable& GetCommandCombinationTable();

#pragma GCC visibility pop
