#pragma once

#include "qn/browser/DevToolsPipe.h"
