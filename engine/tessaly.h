// The engine's public header: what the object layer and the program call.
#pragma once

#include "context/code4.h"
#include "context/error4.h"
#include "log/log4.h"
#include "objects/objects.h"
#include "table/data4.h"

