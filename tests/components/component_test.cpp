#include "components/TvComponent.h"

#include <gtest/gtest.h>

using namespace tvx;

namespace {
struct Port : TTvxComponent {
    using TTvxComponent::TTvxComponent;
};
struct User : TTvxComponent {
    using TTvxComponent::TTvxComponent;
    Port* port = nullptr;
    void setPort(Port* p) {
        port = p;
        FreeNotification(p);
    }
    void Notification(TTvxComponent* c, Operation op) override {
        if (op == Operation::Remove && c == port) port = nullptr;
    }
};
}  // namespace

TEST(Component, SearchIsDepthFirstAndPartnersForgetARemovedPort) {
    TTvxComponent owner;
    auto* panel = new TTvxComponent(&owner);
    auto* inner = new Port(panel);
    auto* outer = new Port(&owner);
    EXPECT_EQ(SearchComponent<Port>(&owner), inner);  // found inside the first child
    auto* user = new User(&owner);
    user->setPort(outer);
    delete outer;
    EXPECT_EQ(user->port, nullptr);
    // A user destroyed before its port leaves no dangling notice behind.
    auto* user2 = new User(&owner);
    user2->setPort(inner);
    delete user2;
    delete inner;  // must not touch user2
    EXPECT_EQ(SearchComponent<Port>(&owner), nullptr);
}
