#include "console/udaFilter.h"

#include "console/uConsoleContext.h"

namespace qv::console {

TfdaFilter::TfdaFilter(TConsoleContext& ctx, TfRuleEdit* editor, QWidget* parent)
    : TFilterPage(ctx, QStringLiteral("域过滤器"), TRuleScope::Domain, editor, parent) {
  setObjectName(QStringLiteral("TfdaFilter"));
}

TRef<TFilter> TfdaFilter::TakeFilter() {
  if (ctx_.currentDomainName.empty() || !ctx_.currentDomain->IsBound()) return {};
  return ctx_.currentDomain->get_Filter();
}

// A new domain rule goes into the filter the page shows.
TRef<TFilter> TfdaFilter::FilterForNewRule() { return TakeFilter(); }

}  // namespace qv::console
