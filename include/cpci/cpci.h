/* The provider client interface: how a data provider talks to the agent.
 *
 * Plain C: this header compiles as C99 and as C++. The shared library
 * exports exactly the cp_ functions declared here. */
#ifndef CPCI_CPCI_H_
#define CPCI_CPCI_H_

#if defined(__GNUC__)
#define CP_EXPORT __attribute__((visibility("default")))
#else
#define CP_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Configuration queries: the stored text for a property, or NULL. The text
 * belongs to the library; the caller must not free it. */
CP_EXPORT const char* cp_GetConfigurationProperty(const char* name);
CP_EXPORT const char* cp_GetSubnodeConfigurationProperty(
    const char* property, const char* subnodeType, const char* subnodeKey);

#ifdef __cplusplus
}
#endif

#endif /* CPCI_CPCI_H_ */
