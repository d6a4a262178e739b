#include "patterns/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::patterns {

void define_package(nb::module_ &m) {
    namespace s = tolvar::support;
    m.attr("__doc__") =
        "Higher-level communication patterns.\n\n"
        "Node: the component-based pattern, a named component that creates its endpoints in its "
        "namespace and spins.\n"
        "PublisherManager, SubscriberManager, ServiceManager, CommunicationManager: the "
        "collection-based pattern, for dynamic topic management.";
    s::bind_from(m, "tolvar.patterns.node", {"Node"});
    s::bind_from(m, "tolvar.patterns.manager",
                 {"PublisherManager", "SubscriberManager", "ServiceManager", "CommunicationManager",
                  "TopicConfig", "ServiceConfig"});
    s::set_all(m, {"Node", "PublisherManager", "SubscriberManager", "ServiceManager",
                   "CommunicationManager", "TopicConfig", "ServiceConfig"});
}

}  // namespace tolvar::patterns
