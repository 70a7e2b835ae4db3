// The domain filter page "域过滤器": the server filter page's list and
// switches on the current domain's Filter.ini.
#pragma once

#include "console/usaFilter.h"

namespace qv::console {

class TfdaFilter : public TFilterPage {
  Q_OBJECT
 public:
  TfdaFilter(TConsoleContext& ctx, TfRuleEdit* editor, QWidget* parent = nullptr);

 protected:
  TRef<TFilter> TakeFilter() override;
  TRef<TFilter> FilterForNewRule() override;
};

}  // namespace qv::console
