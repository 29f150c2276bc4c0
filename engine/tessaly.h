// The engine's public header: what the program, the tools and the benchmarks
// include. It gathers the object layer, the context, tables, index files and
// their checks, the external sort, the log and the few process facts of the
// platform layer the program uses.
#pragma once

#include "context/code4.h"
#include "context/error4.h"
#include "file/cache4.h"
#include "index/index4.h"
#include "index/index4verify.h"
#include "index/sort4.h"
#include "log/log4.h"
#include "objects/objects.h"
#include "platform/platform.h"
#include "record/data4.h"
#include "start/start4.h"
#include "table/table4.h"
