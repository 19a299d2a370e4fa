/* The floor under the token worker's sign: a plain C program that makes the
 * worker's own PKCS#11 calls for one signature, in the same order and with
 * the same arguments, and nothing else. It links only libc, opens the module
 * the way the worker does, writes the signature to a file and ends without
 * C_Finalize, as the worker does. token_worker_bench runs it beside the
 * worker and pkcs11-tool, so the part of a signature that any client of
 * these calls pays shows in the same run.
 *
 * Usage: token_floor_client MODULE SLOT PIN ID_HEX CERT_DER DIGEST_INFO OUTPUT
 * Exit status 0 with the signature written, 1 on any failure. */
#define CK_PTR *
#include <dlfcn.h>
#include <fcntl.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kMaxFile = 16384, kListedCertificates = 20 };

static size_t readSmallFile(const char* path, unsigned char* out) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    size_t size = 0;
    ssize_t n;
    while (size < kMaxFile && (n = read(fd, out + size, kMaxFile - size)) > 0) {
        size += (size_t)n;
    }
    close(fd);
    return size;
}

static size_t hexToBytes(const char* hex, unsigned char* out, size_t most) {
    size_t len = strlen(hex);
    if (len % 2 != 0 || len / 2 > most) {
        return 0;
    }
    for (size_t i = 0; i < len / 2; ++i) {
        unsigned int v;
        if (sscanf(hex + 2 * i, "%2x", &v) != 1) {
            return 0;
        }
        out[i] = (unsigned char)v;
    }
    return len / 2;
}

static int failed(const char* what, CK_RV rv) {
    fprintf(stderr, "token_floor_client: %s: 0x%lX\n", what, (unsigned long)rv);
    _exit(1);
}

int main(int argc, char** argv) {
    if (argc != 8) {
        fprintf(stderr, "usage: %s MODULE SLOT PIN ID_HEX CERT_DER DIGEST_INFO OUTPUT\n", argv[0]);
        return 1;
    }
    static unsigned char cert[kMaxFile], digestInfo[kMaxFile], value[kMaxFile];
    unsigned char id[64], gotID[64];
    size_t certLen = readSmallFile(argv[5], cert);
    size_t digestInfoLen = readSmallFile(argv[6], digestInfo);
    size_t idLen = hexToBytes(argv[4], id, sizeof id);
    if (certLen == 0 || digestInfoLen == 0 || idLen == 0) {
        return failed("bad certificate, digest or id", 0);
    }
    CK_SLOT_ID slot = strtoul(argv[2], NULL, 10);

    void* module = dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
    CK_C_GetFunctionList getList = NULL;
    if (module != NULL) {
        /* dlsym gives an object pointer; POSIX guarantees it converts. */
        void* symbol = dlsym(module, "C_GetFunctionList");
        memcpy(&getList, &symbol, sizeof getList);
    }
    CK_FUNCTION_LIST* p11 = NULL;
    if (getList == NULL || getList(&p11) != CKR_OK || p11 == NULL) {
        return failed("loading the module", 0);
    }
    CK_C_INITIALIZE_ARGS init;
    memset(&init, 0, sizeof init);
    init.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = p11->C_Initialize(&init);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        return failed("C_Initialize", rv);
    }
    CK_TOKEN_INFO info;
    if ((rv = p11->C_GetTokenInfo(slot, &info)) != CKR_OK) {
        return failed("C_GetTokenInfo", rv);
    }
    CK_SESSION_HANDLE session;
    rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &session);
    if (rv != CKR_OK) {
        return failed("C_OpenSession", rv);
    }

    /* The certificate under the ID, compared byte for byte. */
    CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE byID[] = {{CKA_CLASS, &objectClass, sizeof objectClass}, {CKA_ID, id, idLen}};
    CK_OBJECT_HANDLE handles[kListedCertificates];
    CK_ULONG found = 0;
    if ((rv = p11->C_FindObjectsInit(session, byID, 2)) != CKR_OK ||
        (rv = p11->C_FindObjects(session, handles, kListedCertificates, &found)) != CKR_OK) {
        return failed("finding the certificate", rv);
    }
    p11->C_FindObjectsFinal(session);
    int matches = 0;
    for (CK_ULONG i = 0; i < found; ++i) {
        CK_ATTRIBUTE attrs[] = {{CKA_VALUE, value, certLen}, {CKA_ID, gotID, idLen}};
        if (p11->C_GetAttributeValue(session, handles[i], attrs, 2) == CKR_OK &&
            attrs[0].ulValueLen == certLen && attrs[1].ulValueLen == idLen &&
            memcmp(value, cert, certLen) == 0 && memcmp(gotID, id, idLen) == 0) {
            ++matches;
        }
    }
    if (matches != 1) {
        return failed("the certificate is not on the token once", 0);
    }

    /* The mechanism checks, the login, the key and the signature. */
    CK_ULONG count = 0;
    CK_MECHANISM_TYPE mechanisms[512];
    if ((rv = p11->C_GetMechanismList(slot, NULL, &count)) != CKR_OK || count > 512 ||
        (rv = p11->C_GetMechanismList(slot, mechanisms, &count)) != CKR_OK) {
        return failed("C_GetMechanismList", rv);
    }
    CK_MECHANISM_INFO mechanismInfo;
    if ((rv = p11->C_GetMechanismInfo(slot, CKM_RSA_PKCS, &mechanismInfo)) != CKR_OK ||
        (mechanismInfo.flags & CKF_SIGN) == 0) {
        return failed("C_GetMechanismInfo", rv);
    }
    if ((rv = p11->C_Login(session, CKU_USER, (CK_UTF8CHAR*)argv[3], strlen(argv[3]))) != CKR_OK) {
        return failed("C_Login", rv);
    }
    objectClass = CKO_PRIVATE_KEY;
    if ((rv = p11->C_FindObjectsInit(session, byID, 2)) != CKR_OK ||
        (rv = p11->C_FindObjects(session, handles, 2, &found)) != CKR_OK) {
        return failed("finding the key", rv);
    }
    p11->C_FindObjectsFinal(session);
    if (found != 1) {
        return failed("the key is not on the token once", 0);
    }
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, NULL, 0};
    unsigned char signature[1024];
    CK_ULONG signatureLen = 0;
    if ((rv = p11->C_SignInit(session, &mechanism, handles[0])) != CKR_OK ||
        (rv = p11->C_Sign(session, digestInfo, digestInfoLen, NULL, &signatureLen)) != CKR_OK ||
        signatureLen > sizeof signature ||
        (rv = p11->C_Sign(session, digestInfo, digestInfoLen, signature, &signatureLen)) !=
            CKR_OK) {
        return failed("signing", rv);
    }
    p11->C_Logout(session);
    p11->C_CloseSession(session);

    int out = open(argv[7], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || write(out, signature, signatureLen) != (ssize_t)signatureLen) {
        return failed("writing the signature", 0);
    }
    close(out);
    _exit(0);
}
