#pragma once
// The records one issuance created, by challenge, so that clean-up removes exactly those (by
// id) and never a record someone else keeps at the same name.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "dns/txt_record.h"

namespace certnook::dns {

struct CreatedRecord {
    std::string zone;     // zone name
    std::string zone_id;  // where the API wants an id for the zone ("" when it does not)
    std::string id;       // the record's id
};

class CreatedRecords {
  public:
    void Add(const TxtRecord& txt, CreatedRecord record);
    // The record made for this challenge, forgotten here; nullopt when none was made.
    std::optional<CreatedRecord> Take(const TxtRecord& txt);

  private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, CreatedRecord> records_;
};

}  // namespace certnook::dns
