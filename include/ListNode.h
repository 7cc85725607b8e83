// The intrusive doubly-linked list of the lifecycle code and the INI document:
// a record embeds a CListNode, and its owner keeps the list head (first, last).
// The list operations never allocate or free; whoever owns the list owns the
// records.
#pragma once

#pragma GCC visibility push(hidden)

class CListNode;

struct CListHead {
    CListNode* first = nullptr;
    CListNode* last = nullptr;
};

class CListNode {
public:
    CListNode() = default;
    // A linked record must not be copied: its neighbours point at it.
    CListNode(const CListNode&) = delete;
    CListNode& operator=(const CListNode&) = delete;

    CListHead* List() const { return m_list; }
    CListNode* Previous() const { return m_previous; }
    CListNode* Next() const { return m_next; }

    // Becomes the list's last node.
    void Append(CListHead& list) {
        m_list = &list;
        m_previous = list.last;
        m_next = nullptr;
        if (list.last) {
            list.last->m_next = this;
        } else {
            list.first = this;
        }
        list.last = this;
    }

    // Links this in front of node, in node's list.
    void InsertBefore(CListNode& node) {
        m_list = node.m_list;
        m_next = &node;
        m_previous = node.m_previous;
        node.m_previous = this;
        if (m_previous) {
            m_previous->m_next = this;
        } else if (m_list) {
            m_list->first = this;
        }
    }

    // Links this behind node, in node's list.
    void InsertAfter(CListNode& node) {
        m_list = node.m_list;
        m_previous = &node;
        m_next = node.m_next;
        node.m_next = this;
        if (m_next) {
            m_next->m_previous = this;
        } else if (m_list) {
            m_list->last = this;
        }
    }

    // Removes this from its list; a node in no list is left alone.
    void Unlink() {
        if (!m_list) {
            return;
        }
        if (m_previous) {
            m_previous->m_next = m_next;
        } else {
            m_list->first = m_next;
        }
        if (m_next) {
            m_next->m_previous = m_previous;
        } else {
            m_list->last = m_previous;
        }
        m_list = nullptr;
        m_previous = nullptr;
        m_next = nullptr;
    }

private:
    CListHead* m_list = nullptr;
    CListNode* m_previous = nullptr;
    CListNode* m_next = nullptr;
};

#pragma GCC visibility pop
