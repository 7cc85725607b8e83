#include "service/fileops/CommandCombinationTable.h"

#include <initializer_list>

namespace {

struct Row {
    int32_t queued;
    std::initializer_list<std::pair<int32_t, int32_t>> incomingAndAction;
};

// One row per queued command type; types 17 to 20 combine with nothing.
// clang-format off
const Row kRows[] = {
    {0, {{0, 0}, {3, 1}, {8, 2}, {9, 1}, {10, 2}, {11, 0}, {13, 2}, {16, 1}}},
    {1, {{0, 1}, {3, 1}, {8, 2}, {9, 1}, {10, 2}, {11, 1}, {13, 2}, {16, 1}}},
    {2, {{2, 1}, {5, 2}, {8, 1}, {9, 1}, {10, 2}, {16, 1}}},
    {3, {{0, 0}, {1, 0}, {2, 0}, {4, 0}, {6, 0}, {8, 0}, {9, 0}, {11, 0}, {13, 0}, {15, 0}, {16, 0}}},
    {4, {{3, 1}, {4, 0}, {7, 0}}},
    {5, {{2, 0}, {5, 1}, {8, 1}, {9, 1}, {10, 1}, {16, 1}}},
    {6, {{2, 1}, {9, 1}, {10, 2}, {16, 1}}},
    {7, {{4, 1}, {10, 2}, {14, 2}, {16, 1}}},
    {8, {{2, 1}, {3, 1}, {5, 0}, {8, 1}, {10, 0}, {15, 1}}},
    {9, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {5, 0}, {6, 0}, {8, 0}, {10, 0}, {11, 0}, {13, 0}, {14, 1}, {15, 1}}},
    {10, {{5, 0}, {8, 0}, {10, 1}, {15, 2}}},
    {11, {{2, 2}, {3, 1}, {5, 2}, {10, 2}, {11, 1}}},
    {12, {{5, 2}, {8, 2}, {9, 1}, {10, 2}, {12, 0}, {13, 2}}},
    {13, {{2, 2}, {3, 1}, {5, 2}, {6, 0}, {10, 2}, {13, 1}}},
    {14, {{0, 2}, {1, 2}, {5, 2}, {6, 2}, {9, 0}, {11, 2}, {12, 2}, {14, 1}, {15, 2}, {16, 1}}},
    // A server deletion after a queued rename of the folder here follows
    // the rename: absorbed by it, the deletion was lost and the folder stayed.
    {15, {{5, 1}}},
    {16, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {5, 0}, {6, 0}, {8, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 1}, {15, 1}}},
};
// clang-format on

}  // namespace

CCommandCombinationTable::CCommandCombinationTable() {
    for (const Row& row : kRows) {
        for (const auto& [incoming, action] : row.incomingAndAction) {
            m_actions[{row.queued, incoming}] = action;
        }
    }
}

int32_t CCommandCombinationTable::GetAction(std::pair<int32_t, int32_t> queuedAndIncoming) const {
    const auto found = m_actions.find(queuedAndIncoming);
    return found == m_actions.end() ? COMBINE_APPEND : found->second;
}

const CCommandCombinationTable& GetCommandCombinationTable() {
    static const CCommandCombinationTable table;
    return table;
}
