/*
 * Fills the tolvar.patterns package module: sets its docstring, then re-exports Node and the
 * manager and config classes from their submodules.
 */
#include "patterns/package.hpp"

#include "support/module_tree.hpp"

namespace tolvar::patterns {

void define_package(nb::module_ &m) {
    m.attr("__doc__") =
        "Higher-level communication patterns.\n\n"
        "Node: the component-based pattern, a named component that creates its endpoints in its "
        "namespace and spins.\n"
        "PublisherManager, SubscriberManager, ServiceManager, CommunicationManager: the "
        "collection-based pattern, for dynamic topic management.";
    // The listed names form the package's __all__, each taken from the submodule named beside it.
    support::Exports(m)
        .from("tolvar.patterns.node", {"Node"})
        .from("tolvar.patterns.manager", {"PublisherManager", "SubscriberManager", "ServiceManager",
                                          "CommunicationManager", "TopicConfig", "ServiceConfig"});
}

}  // namespace tolvar::patterns
