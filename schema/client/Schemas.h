// The client's wire schemas. Code names the generated packages through these
// aliases, never through `using namespace`: the packages' enum constants
// (FILE, SHA256, ...) clash with stdio's and OpenSSL's names.
#pragma once

#include "fileservice.pb.h"
#include "kavora.pb.h"
#include "kavora_vepo.pb.h"
#include "kx.pb.h"

namespace vxschema {
namespace kx = ::com::vorlinde::kx;
namespace kavora = ::com::vorlinde::kavora;
namespace vepo = ::com::vorlinde::kavora::vepo;

// The start-up step of a module that uses the schemas: checks the protobuf
// library's version and that the four schema files are registered (the push
// payload, the account schema, the collaboration schema and the file-service
// schema it imports). False when one is missing. Safe to call more than once.
bool RegisterClientSchemas();
}  // namespace vxschema
