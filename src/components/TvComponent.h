// The component base: ownership, the loading state and removal notices.
//
// A component is owned by another (the main window owns them all) and may be
// told when a partner it refers to goes away, so it can drop the reference.
// While a component is being loaded its setters only store values and engine
// errors come back as codes instead of exceptions.
//
// Threads: main thread only.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace tvx {

class TTvxComponent {
public:
    explicit TTvxComponent(TTvxComponent* owner = nullptr) : owner_(owner) {
        if (owner_) owner_->components_.push_back(this);
    }
    virtual ~TTvxComponent() {
        // Partners that asked to be told forget this component first.
        auto partners = notified_;
        for (TTvxComponent* p : partners) {
            p->forget(this);
            p->Notification(this, Operation::Remove);
        }
        for (TTvxComponent* p : watching_) p->forget(this);
        // Owned components go with their owner, in reverse order of creation.
        while (!components_.empty()) delete components_.back();
        if (owner_) {
            auto& v = owner_->components_;
            v.erase(std::remove(v.begin(), v.end(), this), v.end());
        }
    }
    TTvxComponent(const TTvxComponent&) = delete;
    TTvxComponent& operator=(const TTvxComponent&) = delete;

    enum class Operation { Insert, Remove };

    TTvxComponent* Owner() const { return owner_; }
    const std::vector<TTvxComponent*>& Components() const { return components_; }

    std::string Name;

    bool isLoading() const { return loading_; }
    bool isDesigning() const { return false; }  // no form designer here

    // Loading: setters store values only; EndLoading runs Loaded().
    void BeginLoading() { loading_ = true; }
    void EndLoading() {
        loading_ = false;
        Loaded();
    }

    // Asks to be told (Notification with Remove) when partner is destroyed.
    void FreeNotification(TTvxComponent* partner) {
        if (!partner || partner == this) return;
        auto& v = partner->notified_;
        if (std::find(v.begin(), v.end(), this) == v.end()) {
            v.push_back(this);
            watching_.push_back(partner);
        }
    }

protected:
    virtual void Loaded() {}
    virtual void Notification(TTvxComponent*, Operation) {}

private:
    void forget(TTvxComponent* other) {
        notified_.erase(std::remove(notified_.begin(), notified_.end(), other), notified_.end());
        watching_.erase(std::remove(watching_.begin(), watching_.end(), other), watching_.end());
    }

    TTvxComponent* owner_;
    std::vector<TTvxComponent*> components_;
    std::vector<TTvxComponent*> notified_;  // told when this one goes away
    std::vector<TTvxComponent*> watching_;  // partners this one asked about
    bool loading_ = false;
};

// Depth-first search of an owner's components for the first of type T.
template <typename T>
T* SearchComponent(const TTvxComponent* owner) {
    if (!owner) return nullptr;
    for (TTvxComponent* c : owner->Components()) {
        if (auto* t = dynamic_cast<T*>(c)) return t;
        if (auto* t = SearchComponent<T>(c)) return t;
    }
    return nullptr;
}

}  // namespace tvx
