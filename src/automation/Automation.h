// Everything a class of the object model needs to declare and register itself.
#pragma once

#include "automation/Dispatch.h"
#include "automation/EnumVariant.h"
#include "automation/Errors.h"
#include "automation/Object.h"
#include "automation/Registry.h"
#include "automation/Variant.h"
