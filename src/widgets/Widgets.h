#pragma once
// Every control class of the widget set and the form builder.
#include "widgets/BaseRectClass.h"
#include "widgets/Button.h"
#include "widgets/Canvas.h"
#include "widgets/Containers.h"
#include "widgets/FadeTimer.h"
#include "widgets/Fields.h"
#include "widgets/FormBuilder.h"
#include "widgets/Labels.h"
#include "widgets/MediumList.h"
#include "widgets/NavButtonClass.h"
#include "widgets/ServerListHost.h"
#include "widgets/SystemPop.h"
