#include "status.h"

#include "text/json.h"

namespace knowledge_core {

CoreStatus status() { return CoreStatus{"Mindloft", "0.1.0", "B technical alpha", Capabilities{}}; }

std::string CoreStatus::serialize() const {
  json::Record caps;
  caps["vaultRead"] = capabilities.vault_read;
  caps["vaultWrite"] = capabilities.vault_write;
  caps["keywordIndex"] = capabilities.keyword_index;
  caps["keywordSearch"] = capabilities.keyword_search;
  caps["semanticSearch"] = capabilities.semantic_search;
  caps["mcp"] = capabilities.mcp;
  json::Record r;
  r["product"] = product;
  r["version"] = version;
  r["stage"] = stage;
  r["capabilities"] = std::move(caps);
  return json::dump(r);
}

}  // namespace knowledge_core
