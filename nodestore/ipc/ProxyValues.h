// The values of the proxies' requests and replies: value lists read by
// position, text objects, memory buffers, and the store's own objects
// (nodes, listings, change records), which cross as a copy: their class id
// and persisted bytes in a nested list, made again by this module on the other
// side. Only those three classes are made from what a peer sends.
#pragma once

#include <string>

#include "vxlib/Include/NodeBank.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

namespace Nimbol {

using vxLib::CVorPtr;

// A new, empty list; null when it cannot be made.
CVorPtr<IVorIndexValueCollection> NewValueList();
// The list a request or reply is (a list made here, or what the channel made
// of one); null for anything else.
CVorPtr<IVorValueCollection> AsValueList(IVorBase* object);

// A text object holding text, appended as an object.
bool AppendText(IVorIndexValueCollection* list, const WCHAR* text);
// The text of the text object at position.
bool ReadText(IVorValueCollection* list, DWORD position, std::u16string* text);
// A copy of a node, listing or change record, appended as an object.
bool AppendStoreObject(IVorIndexValueCollection* list, IVorBase* object);
// The store object at position asked for iid (a new copy of what was sent).
bool ReadStoreObject(IVorValueCollection* list, DWORD position, REFIID iid, void** out);
// The object at position asked for iid.
bool ReadObject(IVorValueCollection* list, DWORD position, REFIID iid, void** out);
// An empty memory object of the runtime.
CVorPtr<IVorMemory> NewMemory();

}  // namespace Nimbol

#pragma GCC visibility pop
