// Checks generated Kubernetes documents: each against the API schema of kubernetes-models, then
// what a schema cannot see. Usage: node validate.js MODULES_DIR FILE.yaml...
// Prints one line per problem and exits 1 when there is any; prints "valid N documents" else.
'use strict';
const path = require('path');
const fs = require('fs');
const modules = process.argv[2];
const need = (m) => require(path.join(modules, 'node_modules', m));
const YAML = need('yaml');

const kinds = {
  'apps/v1/Deployment': () => need('kubernetes-models/apps/v1/Deployment').Deployment,
  'v1/Service': () => need('kubernetes-models/v1/Service').Service,
  'v1/PersistentVolumeClaim': () =>
    need('kubernetes-models/v1/PersistentVolumeClaim').PersistentVolumeClaim,
  'v1/ConfigMap': () => need('kubernetes-models/v1/ConfigMap').ConfigMap,
};

const dns1123 = /^[a-z0-9]([-a-z0-9]*[a-z0-9])?$/;
const portName = /^(?=.*[a-z])[a-z0-9]([-a-z0-9]*[a-z0-9])?$/;
const quantity = /^[+-]?(\d+(\.\d*)?|\.\d+)(([KMGTPE]i)|[numkMGTPE]|[eE][+-]?\d+)?$/;

const problems = [];
const docs = [];
for (const file of process.argv.slice(3)) {
  for (const d of YAML.parseAllDocuments(fs.readFileSync(file, 'utf8'))) {
    if (d.errors.length) problems.push(`${file}: ${d.errors[0].message}`);
    const v = d.toJS();
    if (v !== null) docs.push({file, v});
  }
}

const label = (name) => typeof name === 'string' && name.length <= 63 && dns1123.test(name);
const subset = (small, big) =>
  Object.entries(small || {}).every(([k, v]) => big && big[k] === v);
const unique = (list, what, where) => {
  const seen = new Set();
  for (const x of list) {
    if (seen.has(x)) problems.push(`${where}: ${what} ${x} twice`);
    seen.add(x);
  }
};

const claims = new Set(
    docs.filter((d) => d.v.kind === 'PersistentVolumeClaim').map((d) => d.v.metadata.name));
const templates = [];
for (const {file, v} of docs) {
  const where = `${file}: ${v.kind} ${v.metadata && v.metadata.name}`;
  const make = kinds[`${v.apiVersion}/${v.kind}`];
  if (!make) {
    problems.push(`${where}: no schema for ${v.apiVersion} ${v.kind}`);
    continue;
  }
  try {
    new (make())(v).validate();
  } catch (e) {
    problems.push(`${where}: ${e.message}`);
  }
  if (!label(v.metadata.name)) problems.push(`${where}: name is not a DNS-1123 label`);
  if (v.kind === 'Deployment') {
    const tpl = v.spec.template;
    templates.push(tpl.metadata.labels);
    if (!subset(v.spec.selector.matchLabels, tpl.metadata.labels)) {
      problems.push(`${where}: selector is not among the template's labels`);
    }
    const policy = tpl.spec.restartPolicy;
    if (policy !== undefined && policy !== 'Always') {
      problems.push(`${where}: restartPolicy ${policy}: a Deployment's pods must restart Always`);
    }
    const volumes = new Set((tpl.spec.volumes || []).map((x) => x.name));
    for (const vol of tpl.spec.volumes || []) {
      if (!label(vol.name)) problems.push(`${where}: volume name ${vol.name}`);
      if (vol.persistentVolumeClaim && !claims.has(vol.persistentVolumeClaim.claimName)) {
        problems.push(`${where}: claim ${vol.persistentVolumeClaim.claimName} is not generated`);
      }
    }
    unique((tpl.spec.volumes || []).map((x) => x.name), 'volume', where);
    unique(tpl.spec.containers.map((c) => c.name), 'container', where);
    for (const c of tpl.spec.containers) {
      if (!label(c.name)) problems.push(`${where}: container name ${c.name}`);
      unique((c.ports || []).map((p) => `${p.containerPort}/${p.protocol || 'TCP'}`), 'port',
          where);
      for (const m of c.volumeMounts || []) {
        if (!volumes.has(m.name)) problems.push(`${where}: mount of undeclared volume ${m.name}`);
      }
      unique((c.volumeMounts || []).map((m) => m.mountPath), 'mount path', where);
      for (const part of ['limits', 'requests']) {
        for (const [k, q] of Object.entries((c.resources || {})[part] || {})) {
          if (!quantity.test(String(q))) problems.push(`${where}: ${part}.${k} ${q} is no quantity`);
        }
      }
    }
  }
  if (v.kind === 'Service') {
    unique(v.spec.ports.map((p) => `${p.port}/${p.protocol || 'TCP'}`), 'port', where);
    unique(v.spec.ports.map((p) => p.name), 'port name', where);
    for (const p of v.spec.ports) {
      if (p.name && (p.name.length > 15 || !portName.test(p.name))) {
        problems.push(`${where}: port name ${p.name}`);
      }
    }
  }
  if (v.kind === 'PersistentVolumeClaim') {
    const q = v.spec.resources.requests.storage;
    if (!quantity.test(String(q))) problems.push(`${where}: storage ${q} is no quantity`);
  }
}
for (const {file, v} of docs.filter((d) => d.v.kind === 'Service')) {
  if (!templates.some((labels) => subset(v.spec.selector, labels))) {
    problems.push(`${file}: Service ${v.metadata.name}: its selector matches no pod template`);
  }
}
for (const p of problems) console.log(p);
if (problems.length) process.exit(1);
console.log(`valid ${docs.length} documents`);
