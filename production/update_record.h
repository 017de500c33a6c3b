// The record moved to its own library; these names keep the production
// command's code reading as before.
#pragma once

#include "record/update_record.h"

namespace production {

using record::DEFAULT_RECORD_FILE;
using record::RecordError;
using record::RecordWriter;
using record::SqliteRecord;
using record::UpdateRecord;
using record::utc_now;

}  // namespace production
