// tolvar.patterns: endpoints grouped in a node, or in managers by name.
//
// Exports (its __all__): Node (from node), PublisherManager,
// SubscriberManager, ServiceManager, CommunicationManager, TopicConfig,
// ServiceConfig (from manager).
#pragma once

#include "support/python.hpp"

namespace tolvar::patterns {

// tolvar.patterns
void define_package(nb::module_ &m);

}  // namespace tolvar::patterns
