#include "schema/client/Schemas.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/common.h>

namespace vxschema {

bool RegisterClientSchemas() {
    // The generated headers already refuse other library versions at compile
    // time; this catches a different library at run time.
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    // The generated code adds every file to the pool when the library loads;
    // looking them up builds their descriptors (the collaboration schema's
    // import first) and proves that all four are there.
    const google::protobuf::DescriptorPool* pool =
        google::protobuf::DescriptorPool::generated_pool();
    for (const char* file :
         {"kavora_vepo.proto", "kx.proto", "kavora.proto", "fileservice.proto"}) {
        if (pool->FindFileByName(file) == nullptr) {
            return false;
        }
    }
    return true;
}

}  // namespace vxschema
