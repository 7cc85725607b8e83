// Service items as the back-end client, the cache and the sync engine read
// them: the item of a change-listing revision, and the item's type and hash
// type with undeclared numbers kept recognisable.
#pragma once

#include "schema/client/Schemas.h"

namespace vxschema {

// The item that one revision of the change listing describes: every field
// present in the revision is copied to the item's field of the same name
// (`serviceitem_id` to `id`), except `favorite`. The numbers of the two
// messages differ from field 23 on, so the copy goes by name, never by bytes.
kavora::ServiceItem ServiceItemFromRevision(const kavora::ServiceItemRevision& revision);

enum class ItemType { File, Folder, Unknown };
enum class ItemHashType { Sha256, Unknown };

// An item whose type or hash type arrived as a number the schema does not
// declare reads as FILE or SHA256 through the generated getters; these tell
// such an item apart. An absent field keeps its default (FILE, SHA256).
ItemType ItemTypeOf(const kavora::ServiceItem& item);
ItemHashType HashTypeOf(const kavora::ServiceItem& item);

}  // namespace vxschema
