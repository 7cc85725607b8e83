// The node store's wire schemas under short names, and what readers need to
// know about a received property.
#pragma once

#include <cstdint>

#include "BaseConsts.pb.h"
#include "Nodebank.pb.h"
#include "NodebankConsts.pb.h"

namespace vxschema {

// The generated packages' names clash with OpenSSL's and stdio's when pulled
// in with `using namespace`; callers use these aliases.
namespace nodebank = ::com::vorlinde::nimbol::nodebank::messages;
namespace nodebankconsts = ::com::vorlinde::nimbol::nodebank::constants;
namespace platformconsts = ::com::vorlinde::nimbol::constants;

// How a received property's type reads.
enum class PropertyTypeState {
    Known,    // type() is one of Property.DataTypeID
    Unknown,  // a type number this schema does not declare (a newer server)
    Missing,  // no type number at all: the property is malformed
};

// Tells whether `property` can be read. A property of Unknown or Missing type
// is skipped by readers; the rest of its change list stays good. The number of
// an unknown type is stored in `unknownType` when given.
PropertyTypeState CheckPropertyType(const nodebank::Property& property,
                                    uint64_t* unknownType = nullptr);

}  // namespace vxschema
